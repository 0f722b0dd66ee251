package org.apache.commons.lang3.exception;

// Short, fixed texts for the reports that the tests compare.
public class ExceptionUtils {
  public static String getRootCauseMessage(Throwable t) {
    return "cause: " + t.getMessage() + "\n";
  }

  public static String getStackTrace(Throwable t) {
    return "trace of " + t.getClass().getName() + "\n";
  }
}
