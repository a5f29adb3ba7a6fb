// The qiv command line (being built).
int main() { return 0; }
