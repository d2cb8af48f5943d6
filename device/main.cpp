/*
 * Hands over to CommunicatorMain, whose result becomes the exit status.
 */
#include "TARVOVoIP.h"

int main(int argc, char** argv)
{
    return CommunicatorMain(argc, argv);
}
