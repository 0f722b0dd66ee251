package com.vekt.security;

public class VektSecurityException extends Exception {
  public VektSecurityException(String message) {
    super(message);
  }
}
