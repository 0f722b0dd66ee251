package com.vekt.fs.jni;

// Built by the natives; the tests need only the class.
public class JNIFsStatus {}
