/* The connecting page's three ways to name a cluster, each a handle of its own. Only compiled: the
 * second and third name a cluster and a node that the mini cluster has not. */
#include <vekt/hdfs.h>

void sample(void) {
#include "sample.inc"
  (void)first, (void)prod, (void)byNode;
}

int main(void) { return 0; }
