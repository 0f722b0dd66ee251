package com.vekt.fs.jni;

import java.util.ArrayList;
import java.util.List;

// The Java consumer as the natives see it, with the callback objects the scenarios give it.
public class RunnelJniListener {
  public native long OpenListener(String clientId, String groupId, int rpcTimeoutMs,
      boolean hardMount, boolean autoCommitEnabled, long autoCommitIntervalMillis,
      Object autoCommitCb, long metadataMaxAgeMillis, int fetchMsgMaxBytesPerPartition,
      int fetchMsgMaxBytes, int fetchMinBytes, int fetchMaxWaitMs, String autoResetEarliest,
      String defaultStream, long bufferMaxSize, boolean negativeOffsetOnEof, Object userInfo,
      int cdcOFType, int maxPollRecords);
  public native int SubscribeTopics(long clntPtr, String[] streamTopicNames, Object callbackObj);
  public native int SubscribeRegex(long clntPtr, String regex, Object callbackObj);
  public native int AssignFeeds(long clntPtr, String[] streamTopicNames, int[] feedIds);
  public native int Unsubscribe(long clntPtr);
  public native int AssignmentList(long clntPtr, NativeData result);
  public native int SubscriptionList(long clntPtr, Object result);
  public native int Commit(long clntPtr, String[] streamTopicNames, int[] feedIds, long[] offsets,
      String[] jniMetadatas, boolean sync, Object callback);
  public native int CommitAll(long clntPtr, boolean sync, Object callback);
  public native int Seek(long clntPtr, String[] streamTopicNames, int[] feedIds, long[] offsets);
  public native int QueryCursor(long clntPtr, String streamTopicName, int feedId, Object result);
  public native int QueryPosition(long clntPtr, String streamTopicName, int feedId,
      NativeData nativeresult);
  public native int GetTopicInfo(long clntPtr, String streamTopicName);
  public native int EndOffsets(long clntPtr, String[] streamTopicNames, int[] feedIds,
      long[] outOffsets, int timeoutMs);
  public native int OffsetsForTimes(long clntPtr, String[] streamTopicNames, int[] feedIds,
      int timeoutMs, long[] times, long[] outOffsets, long[] outTimes);
  public native int Poll(long clntPtr, long timeout, NativeData nativeresult);
  public native void Wakeup(long clntPtr);
  public native int Pause(long clntPtr, String[] topics, int[] feedids);
  public native int Paused(long clntPtr, NativeData result);
  public native int Resume(long clntPtr, String[] topics, int[] feedids);
  public native int TopicRefresherRegex(long clntPtr, String regex, Object callbackObj);
  public native int TopicRefresherList(long clntPtr, String[] streamTopicNames,
      Object callbackObj);
  public native int GetTopicsFromStream(long clntPtr, String streamName, Object result);
  public native byte[] Join(long clntPtr, byte[] serialDesc, Object callbackObj);
  public native void CloseListener(long clntPtr, long timeout);

  // A topic list as SetStringArrayElements hands it over.
  public static final class Topics {
    public final List<String> names = new ArrayList<>();
    public int calls;
    public boolean secondNull;

    public void SetStringArrayElements(String joined, int[] sizes, int[] second, int n) {
      ++calls;
      secondNull = second == null;
      int at = 0;
      for (int i = 0; i < n; ++i) {
        names.add(joined.substring(at, at + sizes[i]) + (second != null ? "=" + second[i] : ""));
        at += sizes[i];
      }
    }
  }

  public static final class Rebalance {
    public final List<String> events = new ArrayList<>();
    public volatile boolean throwing;

    public void onPartitionsAssigned(NativeData data) {
      List<String> p = data.partitions();
      java.util.Collections.sort(p);
      events.add("assigned " + p + " on " + Thread.currentThread().getName());
      if (throwing) throw new IllegalStateException("assignment refused by the application");
    }

    public void onPartitionsRevoked(NativeData data) {
      events.add("revoked " + data.partitions());
    }
  }

  public static final class Cursor {
    public String text = "none";

    public void SetOffsetAndMetadata(String metadata, long offset) {
      text = offset + " " + metadata;
    }
  }

  public static final class Watcher {
    public final List<String> reports = new ArrayList<>();
    public int toThrow;

    public void updatedTopics(NativeData data) {
      List<String> p = data.partitions();
      java.util.Collections.sort(p);
      synchronized (this) {
        reports.add(p + (Thread.currentThread().getName().equals("main") ? " on main" : ""));
        notifyAll();
      }
      if (toThrow > 0) {
        --toThrow;
        throw new IllegalStateException("report refused by the application");
      }
    }

    // Until `count` reports came, for at most a minute.
    public synchronized List<String> awaitReports(int count) throws InterruptedException {
      for (int i = 0; i < 600 && reports.size() < count; ++i) wait(100);
      return new ArrayList<>(reports);
    }
  }

  public static final class Joined {
    public int joins, rejoins;

    public void onJoin(byte[] info) {
      ++joins;
    }

    public void onRejoin(byte[] info) {
      ++rejoins;
    }
  }

  public static final class CommitDone {
    public final List<String> calls = new ArrayList<>();
    public boolean throwing;

    public void onComplete(NativeData data, long[] offsets, String[] metadatas, int error) {
      calls.add(data.partitions() + " " + java.util.Arrays.toString(offsets) + " "
          + java.util.Arrays.toString(metadatas) + " " + error + " "
          + Thread.currentThread().getName());
      if (throwing) throw new IllegalStateException("commit refused by the application");
    }
  }
}
