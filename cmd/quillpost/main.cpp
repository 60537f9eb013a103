/*
 * Program entry point that passes the command line unchanged to the application's Main.
 */
#include "app.h"

int main(int argc, char** argv) {
    quillpost::app::Main(argc, argv);
}
