// The component name that the core writes into every error-data document. Each deliverable
// defines it exactly once with QVERR_DEFINE_COMPONENT; a link without it fails.
#ifndef QVERR_COMPONENT_H
#define QVERR_COMPONENT_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char qverr_componentName[];

#ifdef __cplusplus
}
#define QVERR_DEFINE_COMPONENT(name) extern "C" const char qverr_componentName[] = name
#else
#define QVERR_DEFINE_COMPONENT(name) const char qverr_componentName[] = name
#endif

#endif
