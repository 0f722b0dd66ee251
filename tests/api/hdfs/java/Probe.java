// Static methods of each kind of result, for the calls by signature.
public class Probe {
  public static int add(int a, int b) {
    return a + b;
  }

  public static double half(double x) {
    throw new IllegalStateException("called");
  }

  public static void fail() {
    throw new UnsupportedOperationException("no");
  }
}
