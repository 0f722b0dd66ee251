package com.vekt.fs.jni;

// The addresses and port of a server.
public class IPPort {
  public byte[][] ips;
  public int port;
}
