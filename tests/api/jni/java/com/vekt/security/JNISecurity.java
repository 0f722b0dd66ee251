package com.vekt.security;

public final class JNISecurity {
  private JNISecurity() {}

  // The error of a security native.
  public static final class MutableErr {
    private int value;

    public void SetValue(int value) { this.value = value; }
    public int GetValue() { return value; }
  }
}
