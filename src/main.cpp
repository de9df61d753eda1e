/*
 * Passes the arguments, SetUserGeoID and std::cout to varundo_main, whose result becomes the exit
 * status.
 */
#include <iostream>

#include "platform/geo.h"
#include "varundo.h"

int main(int argc, char* argv[]) { return varundo_main(argc, argv, SetUserGeoID, std::cout); }
