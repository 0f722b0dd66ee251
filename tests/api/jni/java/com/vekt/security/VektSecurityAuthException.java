package com.vekt.security;

public class VektSecurityAuthException extends VektSecurityException {
  public VektSecurityAuthException(String message) {
    super(message);
  }
}
