// Placeholder until the tunnel service lands.
int main() { return 0; }
