package com.vekt.fs.jni;

// What waitForRequest says about a call besides its message.
public final class RpcRequest {
  public long binding;
  public long context;
  public int programId;
  public int procedureId;
  public int bindingEpoch;
  public boolean allowsImpersonation;
  public boolean isCrossClusterCall;
  public boolean isLocal;
  public long seqNum;
  public int serverIdx;
  public byte[] peerIp;
  public int peerPort;
  public byte[] credsArray;
}
