#include "KVRViews/MoviePlayer/KVRTestPlayVC.h"
