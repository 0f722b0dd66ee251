package com.vekt.fs.jni;

// What became of one record sent through RunnelJniProducer.
public class RunnelProducerResult {
  public final int index;
  public int calls;
  public long offset = -2;
  public long timestamp;
  public int partition;
  public int error;
  public int upcall;  // which upcall completed it, from 1

  public RunnelProducerResult(int index) {
    this.index = index;
  }
}
