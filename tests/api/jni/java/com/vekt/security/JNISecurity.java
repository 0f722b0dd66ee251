package com.vekt.security;

// The security core, for Java.
public final class JNISecurity {
  private JNISecurity() {}

  // The error of a security native, set only on failure.
  public static final class MutableErr {
    private int value;

    public void SetValue(int value) { this.value = value; }
    public int GetValue() { return value; }
  }

  public static native int Initialize();
  public static native long GenerateRandomNumber();
  public static native void GenerateRandomBlock(byte[] bArray);
  public static native int GetEncryptedSize(int plainTextSize);
  public static native int GetDecryptedSize(int cipherTextSize);
  public static native byte[] Encrypt(byte[] keyArray, byte[] bArray, MutableErr errobj);
  public static native byte[] Decrypt(byte[] keyArray, byte[] bArray, MutableErr errobj);
  public static native byte[] EncodeDataForWritingToKeyFile(byte[] bArray, MutableErr errobj);
  public static native byte[] DecodeDataFromKeyFile(byte[] bArray, MutableErr errobj);
  public static native byte[] GetHash(int hashType, byte[] bArray);

  public static native int SetTicketAndKeyFileInternal(String ticketFile);
  public static native int UseClusterTicketAsServerTicketInternal();
  public static native String GetUserTicketAndKeyFileLocation();
  public static native int SetTicketAndKeyInternal(int keytype, String clusterNameArray,
      byte[] ticketAndKeyArray);
  public static native byte[] GetTicketAndKeyForClusterInternal(int keytype,
      String clusterNameArray, MutableErr errobj);
  public static native byte[] DecryptTicketInternal(byte[] encryptedTicketArray, MutableErr errobj);
  public static native byte[] DecryptTicketInternal2(byte[] encryptedTicketArray,
      MutableErr errobj, int clientIp);
  public static native byte[] GenerateTicketAndKeyInternal(int keytype, String userNameStr,
      int uid, int[] gidArray, int[] ridsArray, long expiryTime, long maxRenewableTimeSec,
      boolean isExternal, boolean canUserImpersonate, boolean canUserGenerateTicket,
      boolean isTenant, byte[][] ipaddrs, int[] impersonatedUidsArray,
      int[] impersonatedGidsArray, boolean isTempTicket, long clusterOpsMask, MutableErr errobj);
  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(int keytype,
      byte[] keyArray, String userNameStr, int uid, int[] gidArray, long expiryTime,
      long maxRenewableTimeSec, boolean isExternal, long clusterOpsMask, MutableErr errobj);
  public static native byte[] CloneAndGenerateTicket(int keytype, byte[] ticketAndKeyArray,
      long expiryTime, long maxRenewableTimeSec, boolean isExternal, MutableErr errobj);
  public static native byte[] RenewTicketAndKeyInternal(int keyType, byte[] ticketAndKeyArray,
      int[] gidArray, long expiryTime, MutableErr errobj);

  public static native boolean IsParsingDone();
  public static native void SetParsingDone();
  public static native boolean IsSecurityEnabled(String clusterNameStr);
  public static native boolean IsKerberosEnabled(String clusterNameStr);
  public static native boolean IsReplayDetectionDisabled(String clusterNameStr);
  public static native int GetZivuHttpsPort(String clusterNameStr);
  public static native String GetZivuPrincipal(String clusterNameStr);
  public static native String GetClusterOption(String clusterNameStr, String keyStr);
  public static native int SetClusterOption(String clusterNameStr, String keyStr, String valueStr);
  public static native int PopulateServerKeyAndTicket(long[] bindings, String clusterNameStr);
  public static native void BlacklistAndCloseConnections(int[] uids, long[] blacklistTimes,
      boolean reinitBlacklist);
  public static native void RemoveFromBlacklist(int[] uids);
  public static native int SetKeyFileInternal(int keyType, String keyFile);
  public static native byte[] GetKeyInternal(int keytype, MutableErr errobj);
  public static native int SetKeyInternal(int keyType, byte[] keyArray);
  public static native boolean IsHSMFeatureEnabled();
  public static native boolean DoesDareKeyExist();
  public static native byte[] GetKeyFromHSMInternal(boolean isDare, MutableErr errobj);
}
