// Writes src/core/facts/presets_table.cpp, the bulk surface's network presets,
// from maintained address registries on npm (pinned in package.json here):
//   @uniswap/sdk-core            wrapped native tokens, Uniswap V2/V3 factories, V4 PoolManagers
//   @uniswap/default-token-list  stablecoins by address
//   @bgd-labs/aave-address-book  Chainlink native/USD feeds (its Chainlink<Chain>
//                                books, the feeds Aave reads), and the wrapped
//                                native token's name, checked against sdk-core's
// Every entry names the package and version it came from. What no registry
// gives stays empty, so the column it would fill stays null.
//
//   cd scripts/presets && npm install && node generate.mjs
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'src', 'core', 'facts', 'presets_table.cpp');

// sdk-core's ESM build does not load under Node; its CommonJS one does.
const sdk = require('@uniswap/sdk-core');
const tokenList = require('@uniswap/default-token-list');
const aave = require('@bgd-labs/aave-address-book');

function version(pkg) {
  // Read from node_modules directly: some packages do not export their package.json.
  const json = JSON.parse(readFileSync(join(here, 'node_modules', pkg, 'package.json'), 'utf8'));
  return `${pkg}@${json.version}`;
}
const SDK = version('@uniswap/sdk-core');
const LIST = version('@uniswap/default-token-list');
const AAVE = version('@bgd-labs/aave-address-book');

// Checksummed (EIP-55) text, or a failure: a registry entry that is no address
// must stop the generator rather than reach the table.
function checksummed(text, what) {
  const parsed = sdk.validateAndParseAddress(text);
  if (!/^0x[0-9a-fA-F]{40}$/.test(parsed)) throw new Error(`${what}: ${text} is no address`);
  return parsed;
}

// The stablecoins each preset values at face value: the dollar tokens most
// Uniswap volume is quoted in, by their symbol in the token list (the address
// comes from the list, never from the symbol at run time).
const STABLE_SYMBOLS = ['USDC', 'USDC.e', 'USDbC', 'USDT', 'USDT0', 'DAI'];
const EXTRA_STABLES = { 56: ['BUSD'] };

const CHAINS = [
  { id: 1, name: 'Ethereum', chainlink: 'ChainlinkEthereum', feed: 'ETH__USD', aave: 'AaveV3Ethereum' },
  { id: 42161, name: 'Arbitrum One', chainlink: 'ChainlinkArbitrum', feed: 'ETH__USD', aave: 'AaveV3Arbitrum' },
  { id: 10, name: 'Optimism', chainlink: 'ChainlinkOptimism', feed: 'ETH__USD', aave: 'AaveV3Optimism' },
  { id: 8453, name: 'Base', chainlink: 'ChainlinkBase', feed: 'ETH__USD', aave: 'AaveV3Base' },
  // The book's Polygon feed keeps its old name; it prices the native token.
  { id: 137, name: 'Polygon PoS', chainlink: 'ChainlinkPolygon', feed: 'MATIC__USD', aave: 'AaveV3Polygon' },
  { id: 56, name: 'BNB Chain', chainlink: 'ChainlinkBNB', feed: 'BNB__USD', aave: 'AaveV3BNB' },
];

function entry(address, source) {
  return address ? { address, source } : { address: '', source: '' };
}

function preset(chain) {
  const wrapped = sdk.WETH9[chain.id];
  if (!wrapped) throw new Error(`${SDK} has no wrapped native token for chain ${chain.id}`);
  const wrappedAddress = checksummed(wrapped.address, `wrapped native of ${chain.id}`);

  // The native symbol: the wrapped token's key in the Aave market of that chain,
  // less its "W", taken only where the market's token is sdk-core's.
  const market = aave[chain.aave];
  let nativeSymbol = { text: '', source: '' };
  for (const [key, asset] of Object.entries(market?.ASSETS ?? {})) {
    if (/^W[A-Z]+$/.test(key) && asset.UNDERLYING.toLowerCase() === wrappedAddress.toLowerCase()) {
      nativeSymbol = { text: key.slice(1), source: `${AAVE} ${chain.aave}.ASSETS.${key}` };
    }
  }

  const book = aave[chain.chainlink];
  const feedText = book?.[chain.feed];
  const feed = feedText
    ? entry(checksummed(feedText, `feed of ${chain.id}`), `${AAVE} ${chain.chainlink}.${chain.feed}`)
    : entry('', '');

  const symbols = [...STABLE_SYMBOLS, ...(EXTRA_STABLES[chain.id] ?? [])];
  const stables = [];
  for (const symbol of symbols) {
    for (const t of tokenList.tokens) {
      if (t.chainId !== chain.id || t.symbol !== symbol) continue;
      const address = checksummed(t.address, `${symbol} on ${chain.id}`);
      if (stables.some((s) => s.address === address)) continue;
      stables.push({ symbol, address, source: LIST });
    }
  }

  const v2 = sdk.V2_FACTORY_ADDRESSES[chain.id];
  const v3 = sdk.V3_CORE_FACTORY_ADDRESSES[chain.id];
  const v4 = sdk.CHAIN_TO_ADDRESSES_MAP[chain.id]?.v4PoolManagerAddress;
  return {
    id: chain.id,
    name: chain.name,
    nativeSymbol,
    wrapped: entry(wrappedAddress, `${SDK} WETH9[${chain.id}]`),
    feed,
    stables,
    v2: v2 ? entry(checksummed(v2, `V2 factory of ${chain.id}`), `${SDK} V2_FACTORY_ADDRESSES[${chain.id}]`) : entry('', ''),
    v3: v3 ? entry(checksummed(v3, `V3 factory of ${chain.id}`), `${SDK} V3_CORE_FACTORY_ADDRESSES[${chain.id}]`) : entry('', ''),
    v4: v4
      ? entry(checksummed(v4, `V4 PoolManager of ${chain.id}`), `${SDK} CHAIN_TO_ADDRESSES_MAP[${chain.id}].v4PoolManagerAddress`)
      : entry('', ''),
  };
}

// anvil's own chain id: no registry knows contracts there, so only the native
// symbol (anvil's chain is an Ethereum) is set; callers name the rest.
const LOCAL = {
  id: 31337,
  name: 'Local test chain',
  nativeSymbol: { text: 'ETH', source: 'anvil default chain (@foundry-rs/anvil-linux-amd64)' },
  wrapped: entry('', ''),
  feed: entry('', ''),
  stables: [],
  v2: entry('', ''),
  v3: entry('', ''),
  v4: entry('', ''),
};

const cpp = (s) => JSON.stringify(s);
const address = (e) => `{${cpp(e.address)}, ${cpp(e.source)}}`;

const presets = [...CHAINS.map(preset), LOCAL];
let text = `// Generated by scripts/presets/generate.mjs from ${SDK}, ${LIST} and ${AAVE}.
// Do not edit: change the generator and run it again. Each entry names its source.
#include "facts/presets.hpp"

namespace quorvane::facts {
namespace {

`;
for (const p of presets) {
  if (p.stables.length === 0) continue;
  text += `constexpr PresetToken kStables${p.id}[] = {\n`;
  for (const s of p.stables) text += `    {${cpp(s.symbol)}, {${cpp(s.address)}, ${cpp(s.source)}}},\n`;
  text += `};\n`;
}
text += `
constexpr NetworkPreset kPresets[] = {\n`;
for (const p of presets) {
  const stables = p.stables.length ? `kStables${p.id}` : '{}';
  text += `    {${p.id}, ${cpp(p.name)}, {${cpp(p.nativeSymbol.text)}, ${cpp(p.nativeSymbol.source)}},
     ${address(p.wrapped)},
     ${address(p.feed)},
     ${stables},
     ${address(p.v2)},
     ${address(p.v3)},
     ${address(p.v4)}},\n`;
}
text += `};

}  // namespace

std::span<const NetworkPreset> network_presets() { return kPresets; }

}  // namespace quorvane::facts
`;
writeFileSync(out, text);
console.log(`wrote ${out}: ${presets.length} presets`);
