// The bulk job the way a good JavaScript developer writes it with ethers v6:
// eth_getLogs in block chunks, one getBlock(n, true) per block with swaps (time
// stamp and every transaction's from/to), pool tokens and token metadata
// through promise caches, the Chainlink ETH/USD feed per block for WETH pools,
// and ethers' own JSON-RPC batching (calls made in the same tick go as one
// array). Amounts decoded and scaled, the same columns as quorvane's rows.
//
//   node bench/ethers_extractor.mjs URL FROM TO [CHUNK_BLOCKS] [IN_FLIGHT]
// prints RESULT={...} (wall_s, swaps, cpu_s, peak_rss_mb, rss_before_mb).
import { AbiCoder, Contract, JsonRpcProvider, getAddress } from "ethers";
import { readFileSync, writeFileSync } from "node:fs";

const V2 = "0xd78ad95fa46c994b6551d0da85fc275fe613ce37657fb8d5e3d130840159d822";
const V3 = "0xc42079f94a6350d7e6235f29174924f928cc2ac818eb64fed8004e115fbcca67";
const WETH = "0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2";
const FEED = "0x5f4ec3df9cbd43714fe2740f5e3616155c5b8419";
const STABLES = new Set(["0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48", "0xdAC17F958D2ee523a2206206994597C13D831ec7",
  "0x6B175474E89094C44Da98b954EedeAC495271d0F"]);
const POOL_ABI = ["function token0() view returns (address)", "function token1() view returns (address)"];
const ERC20_ABI = ["function symbol() view returns (string)", "function decimals() view returns (uint8)"];
const FEED_ABI = ["function decimals() view returns (uint8)",
  "function latestRoundData() view returns (uint80, int256, uint256, uint256, uint80)"];

const [url, fromArg, toArg, chunkArg, inFlightArg] = process.argv.slice(2);
const from = Number(fromArg), to = Number(toArg);
const chunk = Number(chunkArg ?? 50), inFlight = Number(inFlightArg ?? 8);
const rssBefore = process.memoryUsage().rss / 2 ** 20;
const cpuBefore = process.cpuUsage();

const provider = new JsonRpcProvider(url, 1, { staticNetwork: true, batchMaxCount: 100, batchStallTime: 5 });
const coder = AbiCoder.defaultAbiCoder();
const pools = new Map(), tokens = new Map(), blocks = new Map();
const feed = new Contract(FEED, FEED_ABI, provider);
let feedDecimals;

const cached = (map, key, make) => {
  if (!map.has(key)) map.set(key, make());
  return map.get(key);
};
const poolTokens = (address) => cached(pools, address, async () => {
  const pool = new Contract(address, POOL_ABI, provider);
  return Promise.all([pool.token0(), pool.token1()]);
});
const tokenMeta = (address) => cached(tokens, address, async () => {
  const erc20 = new Contract(address, ERC20_ABI, provider);
  try {
    const [symbol, decimals] = await Promise.all([erc20.symbol(), erc20.decimals()]);
    return { symbol, decimals: Number(decimals) };
  } catch {
    return null;
  }
});
const block = (n) => cached(blocks, n, () => provider.getBlock(n, true));
const scale = (raw, decimals) => Number(raw) / 10 ** decimals;

async function price(n) {
  feedDecimals ??= Number(await feed.decimals());
  const [, answer] = await feed.latestRoundData({ blockTag: n });
  return Number(answer) / 10 ** feedDecimals;
}

async function rowOf(log) {
  const [t0, t1] = await poolTokens(log.address);
  const [m0, m1, b] = await Promise.all([tokenMeta(t0), tokenMeta(t1), block(log.blockNumber)]);
  const tx = b.prefetchedTransactions.find((t) => t.hash === log.transactionHash);
  let zeroSold, soldRaw, boughtRaw;
  if (log.topics[0] === V2) {
    const [a0In, a1In, a0Out, a1Out] = coder.decode(["uint256", "uint256", "uint256", "uint256"], log.data);
    zeroSold = a0In > 0n;
    [soldRaw, boughtRaw] = zeroSold ? [a0In, a1Out] : [a1In, a0Out];
  } else {
    const [a0, a1] = coder.decode(["int256", "int256", "uint160", "uint128", "int24"], log.data);
    zeroSold = a0 > 0n;
    [soldRaw, boughtRaw] = zeroSold ? [a0, -a1] : [a1, -a0];
  }
  const [sold, bought] = zeroSold ? [t0, t1] : [t1, t0];
  const [ms, mb] = zeroSold ? [m0, m1] : [m1, m0];
  const soldAmount = ms && scale(soldRaw, ms.decimals), boughtAmount = mb && scale(boughtRaw, mb.decimals);
  let valueUsd = null;
  if (ms && mb) {
    if (STABLES.has(sold) || /usd/i.test(ms.symbol)) valueUsd = soldAmount;
    else if (STABLES.has(bought) || /usd/i.test(mb.symbol)) valueUsd = boughtAmount;
    else if (sold === WETH || bought === WETH) valueUsd = (sold === WETH ? soldAmount : boughtAmount) * (await price(log.blockNumber));
  }
  return {
    block_number: log.blockNumber, block_timestamp: b.timestamp, tx_hash: log.transactionHash, log_index: log.index,
    pool_address: getAddress(log.address), token0_address: t0, token1_address: t1,
    token0_symbol: m0?.symbol ?? null, token1_symbol: m1?.symbol ?? null,
    token_sold_address: sold, token_bought_address: bought,
    token_sold_amount_raw: soldRaw.toString(), token_bought_amount_raw: boughtRaw.toString(),
    token_sold_amount: soldAmount, token_bought_amount: boughtAmount,
    tx_from: tx?.from ?? null, tx_to: tx?.to ?? null, value_usd: valueUsd,
  };
}

const t0 = performance.now();
const ranges = [];
for (let a = from; a <= to; a += chunk) ranges.push([a, Math.min(to, a + chunk - 1)]);
let rows = 0, next = 0, priced = 0;
// ROWS_OUT=path: the rows' positions and parties written there once timed, to
// be checked against the chain's record.
const kept = process.env.ROWS_OUT ? [] : null;
async function worker() {
  while (next < ranges.length) {
    const [a, b] = ranges[next++];
    const logs = await provider.getLogs({ fromBlock: a, toBlock: b, topics: [[V2, V3]] });
    const out = await Promise.all(logs.map(rowOf));
    rows += out.length;
    priced += out.filter((r) => r.value_usd !== null).length;
    if (kept) for (const r of out) kept.push([r.tx_hash, r.log_index, r.block_number, r.block_timestamp, r.tx_from, r.tx_to]);
  }
}
await Promise.all(Array.from({ length: inFlight }, worker));
const wall = (performance.now() - t0) / 1000;
const cpu = process.cpuUsage(cpuBefore);
provider.destroy();
if (kept) writeFileSync(process.env.ROWS_OUT, JSON.stringify(kept));
// VmHWM, not maxRSS: Linux carries maxRSS over fork and exec, so it would
// include the peak of the benchmark process that started this one.
const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync("/proc/self/status", "utf8"));
console.log("RESULT=" + JSON.stringify({
  wall_s: wall, swaps: rows, priced, cpu_s: (cpu.user + cpu.system) / 1e6,
  peak_rss_mb: Number(hwm[1]) / 1024, rss_before_mb: rssBefore,
}));
