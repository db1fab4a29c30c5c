// The drive program `tessivault-drive`.
int main() { return 0; }
