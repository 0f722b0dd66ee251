package com.vekt.security;

// Users and groups of this machine, and of the cluster for those that the machine does not know.
public class UnixUserGroupHelper {
  public native String getLoggedinUsername();
  public native String[] getGroupInfo(String group);
  public native int getUserId(String user);
  public native void setUID(String user);
  public native int[] getGroups(String user);
  public native String getUsername(int uid);
  public native int getGroupId(String group);
  public native String getGroupname(int gid);
}
