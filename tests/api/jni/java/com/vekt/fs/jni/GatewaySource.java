package com.vekt.fs.jni;

// Where a gateway list came from.
public class GatewaySource {
  public int source;
}
