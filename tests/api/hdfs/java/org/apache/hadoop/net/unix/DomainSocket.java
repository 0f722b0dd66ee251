package org.apache.hadoop.net.unix;

public class DomainSocket {
  private static boolean validating = true;

  public static void disableBindPathValidation() {
    validating = false;
  }

  public static boolean validatesBindPaths() {
    return validating;
  }
}
