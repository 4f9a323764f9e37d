/*
 * Runs the join on the process arguments, reporting to standard error.
 */
#include <iostream>

#include "flv/Binder.h"

int main(int argc, char** argv) {
    return flv::runCommandLine(argc, argv, std::cerr);
}
