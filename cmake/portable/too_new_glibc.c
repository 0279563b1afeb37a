// A program the portability check must refuse: arc4random exists only since glibc 2.36.
#include <stdlib.h>

int main(void) { return (int)(arc4random() & 1u); }
