// A fixed pause, for the benchmarks only: they measure over fixed windows (idle
// CPU and memory, keys typed a set time apart), which the end-to-end harness,
// waiting only for conditions, does not offer.
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
