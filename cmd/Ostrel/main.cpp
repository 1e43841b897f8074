#include "cmd/Ostrel/cmd/root.h"

int main(int argc, char** argv) { return cmd::Execute(argc, argv); }
