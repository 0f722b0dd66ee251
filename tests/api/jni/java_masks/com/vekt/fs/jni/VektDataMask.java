package com.vekt.fs.jni;

// A data mask with every member the natives fill. It comes ahead of the harness's own class, which
// lacks `app`, on the class path of the runs that build masks.
public class VektDataMask {
  public int id;
  public String name;
  public String descr;
  public String[] app;

  public VektDataMask(int id, String name, String descr, String[] app) {
    this.id = id;
    this.name = name;
    this.descr = descr;
    this.app = app;
  }

  @Override
  public String toString() {
    return id + " | " + name + " | " + descr + " | " + String.join(",", app);
  }
}
