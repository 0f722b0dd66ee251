#ifndef VEKT_EXPORT_H_
#define VEKT_EXPORT_H_

/* Marks a name that libvektclient.so exports. Everything else in it is hidden. */
#define VEKT_EXPORT __attribute__((visibility("default")))

#endif /* VEKT_EXPORT_H_ */
