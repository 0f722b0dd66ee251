package com.vekt.fs.jni;

// The Java file-system client's natives.
public class ZazeRavent {
  public native void forceLocalResolution(long clntPtr);
  public static native int initSpoofedUser(String spoofedUser, int spoofedUid,
      String spoofedGroup, int spoofedGid);
  public static native void cleanup();
  public static native int getNumRAPages();
  public static native int getNumAvailRAPages();

  public native long OpenClient2(String cluster, byte[][] ipaddrs, int[] ports,
      long[] numIpsPerZivu, String auth, boolean dontCache, VekClientInitParams params,
      String buildVersion, String patchVersion, boolean bailOutOnLibMismatch,
      JNIErrorValue errorValue);
  public native void CloseClient(long clntPtr);

  public native int GetUserInfo(long clusterPtr, VektUserInfo userInfo);
  public native InodeAttributes open(long clntPtr, String path, int readWrite,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native JNIFsStatus getStatus(long clntPtr);

  public native int mkdirs(long clntPtr, String path, int mask, int mode, boolean compress,
      long chunkSize, JNIErrorValue errorValue, boolean needFid, boolean createParent,
      VektUserInfo userInfo);
  public native void createSymlink(long clntPtr, String target, String src, boolean createParent,
      int mask, int mode, long chunkSize, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native String readlink(long clntPtr, String path, JNIErrorValue errorValue);
  public native JNIFileStatus getattr(long clntPtr, String path, boolean needSlashVekt,
      String authority, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int setattr(long clntPtr, String path, int mask, String user, String group,
      long mtime, long atime, int mode, short replication, boolean canCompress,
      String compressionName, long chunkSize, boolean wireSecurityEnabled, boolean audit,
      boolean diskFlushEnabled, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int truncate(long cptr, String path, long newsize, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native JNIBlockLocation[] getBlockInfo(long clntPtr, String path, long start, long len,
      boolean usePrimaryFid, boolean needDiskBlocks, boolean fullBlockInfo,
      JNIErrorValue errorValue);
  public native JNIFileStatus[] readdirlite(long clntPtr, String path, int cid, int cinum,
      int uniq, int count, long cookie, boolean showhidden, String authority,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int listdirlite(long clntPtr, String path, String authority,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native VektFileCount fileCount(long clntPtr, String path, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native long create(long cptr, String path, int mask, int mode, boolean create,
      boolean append, boolean overwrite, short replication, long blockSize, boolean createParent,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native long createFid(long clntPtr, String pfidname, String filename, int mask, int mode,
      long chunkSize, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native long createFid2(long clntPtr, String pfidname, String filename, int mask,
      int mode, long chunkSize, boolean overwrite, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native String mkdirsFid(long clntPtr, String pfidname, String dirname, int mask,
      int mode, boolean compress, long chunkSize, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native int remove(long clntPtr, String path, boolean recursive, boolean batched,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int rename(long clntPtr, String src, String dst, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native int NewFidPath(long clntPtr, String user, int pCid, int pCinum, int pUniq,
      VektUserInfo userInfo, String path, boolean forceUpdate);
  public native String getPathFromFid(long clntPtr, String user, int pCid, int pCinum, int pUniq,
      VektUserInfo userInfo, boolean useCache, boolean skipFSCall);
  public native int readRPC(long clntPtr, long filePtr, Page[] pageArray,
      long intendReadTillOffset, Object sFid, String pFidStr, byte[][] ips, int[] ports,
      String file, Object errorValue, InodeAttributes iattr, VektUserInfo userInfo);
  public native void createHardlink(long clntPtr, String src, String dst,
      JNIErrorValue errorValue, VektUserInfo userInfo);

  public native int createVolLink(long clntPtr, String volName, String volLink,
      boolean writeable, boolean hidden, VektUserInfo userInfo);
  public native int deleteVolLink(long clntPtr, String volLink, VektUserInfo userInfo);
  public native int mountVolume(long clntPtr, String vName, String mName, String user,
      VektUserInfo userInfo, int mode);
  public native int unmountVolume(long clntPtr, String vName, String mName, String user,
      int pCid, int pCinum, int pUniq, VektUserInfo userInfo);
  public native int createSnapshotLite(long clntPtr, String volName, int volId, int rootCid,
      String snapshot, boolean mirrorSnapshot, long expirationTime, String user,
      VektUserInfo userInfo, long clusterOps);
  public native int createSnapshot(long clntPtr, String volName, int volId, int rootCid,
      String snapshot, boolean mirrorSnapshot, long expirationTime, String user,
      VektUserInfo userInfo);

  public native InodeAttributes openFidWithParams(long clntPtr, String fidname, byte[][] ips,
      int[] ports, long chunkSize, long fileSize, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native InodeAttributes openFid(long clntPtr, String pfidname, String filename,
      byte[][] ips, int[] ports, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int removeFid(long clntPtr, String pfidname, String dirname,
      JNIErrorValue errorValue, VektUserInfo userInfo);

  public native String getVolNameCached(long clntPtr, int volId, VektUserInfo userInfo);
  public native String getVolName(long clntPtr, int volId, VektUserInfo userInfo);
  public static native String getZkConnectString(long clntPtr, boolean cached);
  public static native long getAttrs(long clntPtr, long filePtr, InodeAttributes inoAttr);
  public static native long[] getFidServers(long clntPtr, int cid);
  public static native IPPort[] getGatewayIps(long clntPtr, String file, String dstCluster,
      boolean skipCache, GatewaySource source, JNIErrorValue errorValue, VektUserInfo userInfo);

  public native JNIFileStatus[] readdirplus(long clntPtr, String path, boolean showVols,
      boolean needSlashVekt, boolean showHidden, String authority, JNIErrorValue errorValue,
      VektUserInfo userInfo);

  public static native int writeRPC(long clntPtr, long filePtr, Page[] pageArray,
      long flushToPos, boolean flushToServer, VektUserInfo userInfo);
  public static native int flushJniBuffers(long clntPtr, long filePtr, long flushToPos);
  public static native int adviseFile(long clntPtr, long filePtr, int type, long offset,
      long count, VektUserInfo userInfo);
  public static native int closeFile(long clntPtr, long filePtr, boolean doflush);

  // Tables: open, create, column families and attributes.
  public native long opentable(long clntPtr, String jpath, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native long opentablewithfid(long clntPtr, String indexFid, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native String createtable(long clntPtr, String jpath, String juser, byte[] jattr,
      byte[] jaces, int mode, byte[][] jsplitKeys, boolean needServerInfo, int auditValue,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void createcolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jschfamily, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void modifycolumnfamily(long clntPtr, String jtpath, String jcfname,
      byte[] jcfattr, int jsecuritypolicyop, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void deletecolumnfamily(long clntPtr, String jtpath, String jcfname,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void modifytableattr(long clntPtr, String jtpath, byte[] jattr, byte[] jaces,
      boolean genUuid, int jsecuritypolicyop, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] gettablebasicattrs(long clntPtr, String jtablePath,
      JNIErrorValue errorValue, VektUserInfo userInfo);

  // Tablets, replicas and upstreams.
  public native void splittableregion(long clntPtr, String fidname,
      boolean ignoreRegionTooSmallError, JNIErrorValue errorValue);
  public native void packtableregion(long clntPtr, String fidname, int comtype,
      JNIErrorValue errorValue);
  public native void mergetableregion(long clntPtr, String fidname, JNIErrorValue errorValue);
  public native byte[] tabletstat(long clntPtr, String fidname, JNIErrorValue errorValue);
  public native int addtablereplica(long clntPtr, String jtpath, byte[] jreplicadesc,
      byte[] jautosetupinfo, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void edittablereplica(long clntPtr, String jtpath, String jcname, String jrpath,
      String jtopicname, boolean jallowallcfs, byte[] jreplicadesc, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native void removetablereplica(long clntPtr, String jtpath, byte[] jreplicadesc,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void addtableupstream(long clntPtr, String jtpath, byte[] jupstreamdesc,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native void removetableupstream(long clntPtr, String jtpath, byte[] jupstreamdesc,
      JNIErrorValue errorValue, VektUserInfo userInfo);

  // Security policies and containers.
  public native int addsecuritypolicies(long clntPtr, String jpath, int[] jsecuritypolicyids,
      boolean recursive, VektUserInfo userInfo);
  public native int setsecuritypolicies(long clntPtr, String jpath, int[] jsecuritypolicyids,
      boolean recursive, VektUserInfo userInfo);
  public native int removesecuritypolicies(long clntPtr, String jpath, int[] jsecuritypolicyids,
      boolean recursive, VektUserInfo userInfo);
  public native int printsecuritypolicies(long clntPtr, String path, boolean recursive,
      VektUserInfo userInfo);
  public native String getsecuritypolicynames(long clntPtr, int[] jsecuritypolicyids,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native VektSecurityPolicy[] getsecuritypolicyinfo(long clntPtr, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native String getServerForCid(long clntPtr, int cid, JNIErrorValue errorValue);

  // Extended attributes, access-control entries and permissions.
  public native int setxattr(long clntPtr, String path, String jxname, byte[] jvalue,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] getxattr(long clntPtr, String path, String jxname,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] listxattr(long clntPtr, String path, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native int removexattr(long clntPtr, String path, String jxname,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] getace(long clntPtr, String path, JNIErrorValue errorValue,
      VektUserInfo userInfo, int serveridx);
  public native int setace(long clntPtr, String path, byte[] jaces, boolean isSet,
      String hintAcePath, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int delace(long clntPtr, String path, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native int getuserpermission(long clntPtr, String path, int accessBitsIn,
      JNIErrorValue errorValue, VektUserInfo userInfo);

  // Key-value scans.
  public native byte[] scanKV(long clntPtr, String path, byte[] start, byte[] end, int maxkeys,
      boolean fromZidor, JNIErrorValue errorValue);
  public native byte[] scankvgivenfid(long clntPtr, byte[] jfid, byte[] jstkey, byte[] jenkey,
      JNIErrorValue errorValue);
  public native byte[] lookupkv(long clntPtr, String jpath, byte[] jkey, JNIErrorValue errorValue);
  public native byte[] getContainerInfo(long clntPtr, int[] cidArray, JNIErrorValue errValue,
      VektUserInfo userInfo);
  public native byte[] listtableupstreams(long clntPtr, String jtpath, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native byte[] listtablereplicas(long clntPtr, String jtpath, boolean wantStats,
      boolean skipFieldsReadPermCheck, boolean refreshNow, boolean getSindexes,
      boolean getCompactInfo, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] gettableattr(long clntPtr, String jtpath, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native byte[] listcolumnfamily(long clntPtr, String jtpath, boolean wantAces,
      boolean useCached, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native int[] getsecuritypolicyids(long clntPtr, String jsecuritypolicynames,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] fetchGNSClusters(long clntPtr);
  public native VektDataMask[] getalldatamasks(long clntPtr, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native VektDataMask getdatamask(long clntPtr, String dmName, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native String getdatamasknamefromid(long clntPtr, int id, JNIErrorValue errorValue,
      VektUserInfo userInfo);

  // Tiering, tablets and buckets.
  public native JNIFileTierStatus tierOp(long clntPtr, int op, String path, boolean verbose,
      boolean blocking, long jshaHigh, long jshaLow, long juniq, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native byte[] gettablets(long clntPtr, String jtpath, byte[] jstkey, byte[] jendkey,
      boolean needSpaceUsage, boolean prefetchTabletMap, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native byte[] gettabletswithfid(long clntPtr, String jtfid, byte[] jstkey,
      byte[] jendkey, boolean needSpaceUsage, boolean prefetchTabletMap, JNIErrorValue errorValue,
      VektUserInfo userInfo);
  public native byte[] gettablestats(long clntPtr, String jtablePath, String jindexFid,
      JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] getscanrangestats(long clntPtr, String jtablePath, String jindexFid,
      byte[] jstkey, byte[] jendkey, JNIErrorValue errorValue, VektUserInfo userInfo);
  public native byte[] creates3bucket(long clntPtr, String jParentName, String jBucketName,
      JNIErrorValue jErrorValue, VektUserInfo userInfo, String jDomain, int aId, boolean worm,
      long ownerUid);
  public native byte[] removes3bucket(long clntPtr, String jBucketName, JNIErrorValue jErrorValue,
      VektUserInfo userInfo, String jDomainName);
}
