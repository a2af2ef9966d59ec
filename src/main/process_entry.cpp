#include "main/app_main.h"

int main(int argc, char** argv) { return qfh::app_main(argc, argv); }
