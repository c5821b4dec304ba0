/* The program the spawn floor starts: it does nothing at all. */
int main(void) { return 0; }
