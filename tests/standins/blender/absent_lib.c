/* A library the missing-library fixture links against and that is never shipped. */
int qfh_absent_probe(void) { return 0; }
