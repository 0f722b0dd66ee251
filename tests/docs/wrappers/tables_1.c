/* The tables page's three ways to make a connection. Only compiled: the second names nodes that
 * the mini cluster has not, and the third a user it may not act for. */
#include <stddef.h>
#include <vekt/table.h>

void sample(void) {
#include "sample.inc"
}

int main(void) { return 0; }
