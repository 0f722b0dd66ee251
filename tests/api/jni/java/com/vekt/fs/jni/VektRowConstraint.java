package com.vekt.fs.jni;

// What a read returns: families, their columns, the time range, versions and delete markers.
public class VektRowConstraint {
  public static final long NO_LOWER_BOUND = Long.MIN_VALUE + 1;

  public int[] families = new int[0];
  public int[] columnsPerFamily = new int[0];
  public byte[][] columns = new byte[0][];
  public int numFamilies;
  public int numColumns;
  public int maxVersions = 1;
  public long minStamp = NO_LOWER_BOUND;
  public long maxStamp = Long.MAX_VALUE;
  public boolean getDeletes;
  public boolean idOnlyProjection;
  public boolean readAllCfs;
  public int[] componentsOrdinalProjected;
  public int numComponentsOrdinalProjected;
  public boolean readAllComponents;

  // Whole families, or the named columns of each: {family, column...}.
  static VektRowConstraint of(int maxVersions, Object[]... families) {
    VektRowConstraint rc = new VektRowConstraint();
    rc.maxVersions = maxVersions;
    rc.numFamilies = families.length;
    rc.families = new int[families.length];
    rc.columnsPerFamily = new int[families.length];
    java.util.List<byte[]> names = new java.util.ArrayList<>();
    for (int f = 0; f < families.length; ++f) {
      rc.families[f] = (Integer) families[f][0];
      rc.columnsPerFamily[f] = families[f].length - 1;
      for (int c = 1; c < families[f].length; ++c) {
        names.add(((String) families[f][c]).getBytes(java.nio.charset.StandardCharsets.UTF_8));
      }
    }
    rc.columns = names.toArray(new byte[0][]);
    rc.numColumns = rc.columns.length;
    return rc;
  }
}
