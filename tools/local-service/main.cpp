#include <cstdio>
int main() { std::puts("local-service: not yet"); return 0; }
