#include "server.h"
int main() { return 0; }
