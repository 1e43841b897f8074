// Nothing to run: the program exists for its import table, which holds every Windows function
// libmodbus may call, since CMake links the whole static library into it.
int main() { return 0; }
