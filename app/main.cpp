/*
 * Starts the application as the Ostrel edition and returns its exit status.
 */
#include "app/ApplicationMain.h"

int main(int argc, char** argv)
{
    return runApplication(Edition::Ostrel, argc, argv);
}
