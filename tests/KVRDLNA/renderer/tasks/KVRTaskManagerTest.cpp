#include "TaskTestSupport.h"
