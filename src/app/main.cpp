// The program: built-in site settings, no arguments read.

#include "app/Application.h"

int main(int argc, char** argv) {
    return app::runApplication(argc, argv, {});
}
