// The self-check executable (being built).
int main() { return 0; }
