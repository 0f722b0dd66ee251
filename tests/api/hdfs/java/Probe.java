// Methods of each kind of result, for the calls by signature.
public class Probe {
  public static int add(int a, int b) {
    return a + b;
  }

  public static long wide() {
    return 1L << 40;
  }

  public static short narrow() {
    return -2;
  }

  public boolean odd(int n) {
    return n % 2 != 0;
  }

  public static double half(double x) {
    throw new IllegalStateException("called");
  }

  public static void fail() {
    throw new UnsupportedOperationException("no");
  }
}
