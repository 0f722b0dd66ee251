package com.vekt.fs.jni;

// The stream administration natives.
public class RunnelJniAdmin {
  public native long OpenAdmin(Object userInfo);
  public native int CreateTopic(long clntPtr, String topic, int nfeeds, int timestampType);
  public native int CreateTopicWithDefaultFeeds(long clntPtr, String topic, int timestampType);
  public native int EditTopic(long clntPtr, String topic, int nfeeds, int timestampType);
  public native int CompactTopic(long clntPtr, String topic);
  public native int DeleteTopic(long clntPtr, String topic);
  public native int CreateStream(long clntPtr, String stream, byte[] streamDesc, Object userInfo);
  public native byte[] StatFeedsOnTablet(long clntPtr, String stream, int cid, int cinum, int uniq,
      Object errorValue, Object userInfo);
  public native byte[] StatTopicFeed(long clntPtr, String topic, int feedId, boolean headOnly,
      Object errorValue);
  public native byte[] GetTopicMetaEntry(long clntPtr, String topic, Object errorValue);
  public native void CloseAdmin(long clntPtr);
}
