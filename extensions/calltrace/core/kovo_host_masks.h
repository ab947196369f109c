#ifndef KOVO_HOST_MASKS_H
#define KOVO_HOST_MASKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the IPv4 address `host` matches an entry of `masks` (entries split by
 * `delimiter`: an address, address/bits with bits 0 to 32, or address/netmask),
 * -1 otherwise. Entries are tried in order; the first that does not parse ends
 * the scan with -1. Neither text is changed. */
int kovo_match_host_masks(char *host, char *masks, char delimiter);

#ifdef __cplusplus
}
#endif

#endif /* KOVO_HOST_MASKS_H */
