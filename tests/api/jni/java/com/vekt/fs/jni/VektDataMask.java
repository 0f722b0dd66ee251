package com.vekt.fs.jni;

// A data mask. This test's class lacks the `app` field, so its ids can never be complete.
public class VektDataMask {
  public int id;
  public String name;
  public String descr;

  public VektDataMask(int id, String name, String descr, String[] app) {
    this.id = id;
    this.name = name;
    this.descr = descr;
  }
}
