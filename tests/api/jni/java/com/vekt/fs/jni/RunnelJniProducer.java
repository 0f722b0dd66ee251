package com.vekt.fs.jni;

import java.util.ArrayList;
import java.util.List;

// The Java producer as the natives see it: its natives, and the upcalls they make. The upcalls
// keep what they were given for the scenarios to read; with `throwing` set they throw afterwards.
public class RunnelJniProducer {
  public native long OpenProducer(String clientid, int rpcTimeoutMs, boolean hardMount,
      boolean parallelFlushersPerPartition, boolean isIdempotent, long bufferMaxSize,
      long bufferMaxMillis, long metadataMaxAgeMillis, String producerDefaultStreamName,
      Object userInfo);
  public native String GetDefaultClusterPath(long clntPtr);
  public native int Send(long clntPtr, long producerId, byte[] topicKeyValueHdrs,
      int topicKeyValueHdrsSz, int[] offsets, int[] feedids, long[] jtimestamps,
      int[] jnumheaders, Object[] ctxs, int numrecords);
  public native int Flush(long clntPtr);
  public native int GetTopicInfo(long clntPtr, String streamTopicName);
  public native void CloseProducer(long clntPtr);

  // One upcall: its count, array length, partition, error and thread.
  public static final class Upcall {
    public final int count, length, partition, error;
    public final String thread;
    public final long[] offsets;

    Upcall(int count, int length, int partition, int error, String thread, long[] offsets) {
      this.count = count;
      this.length = length;
      this.partition = partition;
      this.error = error;
      this.thread = thread;
      this.offsets = offsets;
    }
  }

  public final List<Upcall> upcalls = new ArrayList<>();
  public final List<String> topicReports = new ArrayList<>();
  public volatile boolean throwing;
  public volatile int topicReportsToThrow;
  // A producer handle that the next completion closes, as an application may from its callback;
  // 0 for none.
  public volatile long closeInCompletion;

  public void handleJniCallbacks(int count, long[] offsets, long[] timestamps,
      RunnelProducerResult[] results, int partition, int error) {
    synchronized (this) {
      upcalls.add(new Upcall(count, offsets.length, partition, error,
          Thread.currentThread().getName(), java.util.Arrays.copyOf(offsets, count)));
      for (int i = 0; i < count; ++i) {
        RunnelProducerResult r = results[i];
        ++r.calls;
        r.offset = offsets[i];
        r.timestamp = timestamps[i];
        r.partition = partition;
        r.error = error;
        r.upcall = upcalls.size();
      }
      notifyAll();
    }
    long closing = closeInCompletion;
    if (closing != 0) {
      closeInCompletion = 0;
      CloseProducer(closing);
    }
    if (throwing) throw new IllegalStateException("completion refused by the application");
  }

  // The short form that a send without a producer completes through.
  public void handleJniCallbacks(long[] offsets, RunnelProducerResult[] results, int error,
      int partition) {
    synchronized (this) {
      upcalls.add(new Upcall(offsets.length, offsets.length, partition, error,
          Thread.currentThread().getName(), offsets));
      for (int i = 0; i < results.length && i < offsets.length; ++i) {
        ++results[i].calls;
        results[i].offset = offsets[i];
        results[i].error = error;
        results[i].partition = partition;
      }
    }
  }

  public void handleJniTopicMetadata(String names, int[] sizes, int[] counts, int n) {
    synchronized (this) {
      int at = 0;
      for (int i = 0; i < n; ++i) {
        topicReports.add(names.substring(at, at + sizes[i]) + "=" + counts[i]);
        at += sizes[i];
      }
      notifyAll();
    }
    if (topicReportsToThrow > 0) {
      --topicReportsToThrow;
      throw new IllegalStateException("topic report refused by the application");
    }
  }
}
