package com.vekt.fs.jni;

// A security policy by id and name.
public class VektSecurityPolicy {
  public int policyID;
  public String policyName;

  public VektSecurityPolicy(int policyID, String policyName) {
    this.policyID = policyID;
    this.policyName = policyName;
  }
}
