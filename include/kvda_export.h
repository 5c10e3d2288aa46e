/* Visibility marker shared by every public Kavri header.
 * The libraries build with hidden visibility; only names marked here are exported. */
#ifndef KVDA_EXPORT_H
#define KVDA_EXPORT_H

#ifndef KAVRI_EXPORT
#define KAVRI_EXPORT __attribute__((visibility("default")))
#endif

#endif
