package com.vekt.fs.jni;

// The user on whose behalf a native acts, as Java hands it over.
public class VektUserInfo {
  public String userName;
  public String fullUserName;
  private final boolean impersonated;
  private int uid;
  private int[] gids;
  private byte[] impersonationMsg;

  public VektUserInfo(String userName, boolean impersonated, int uid, int[] gids, byte[] msg) {
    this.userName = userName;
    this.fullUserName = userName;
    this.impersonated = impersonated;
    this.uid = uid;
    this.gids = gids;
    this.impersonationMsg = msg;
  }

  public boolean IsImpersonatedUser() { return impersonated; }
  public int GetUserID() { return uid; }
  public void SetUserID(int uid) { this.uid = uid; }
  public int[] GetGroupIDList() { return gids; }
  public void SetGroupIDList(int[] gids) { this.gids = gids; }
  public byte[] GetEncryptedImpersonationMsg() { return impersonationMsg; }
  public void SetEncryptedImpersonationMsg(byte[] msg) { this.impersonationMsg = msg; }
}
