/*
 * Program entry: returns the exit status of orvane::run.
 */
#include "app/lib.h"

int main(int argc, char** argv) { return orvane::run(argc, argv); }
