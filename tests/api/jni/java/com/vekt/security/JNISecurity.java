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
}
