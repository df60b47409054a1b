#!/usr/bin/env node
// Generates internal/webui/static/world.geo.json, the dashboard's world outline data set, from
// Natural Earth's 1:110m Admin 0 country boundaries (public domain) as packaged in the npm
// package world-atlas (countries-110m.json, TopoJSON, quantized). The output is committed; the
// build never runs this script.
//
//   npm install --prefix /tmp/mapdata world-atlas@2.0.2 topojson-client@3.1.0 i18n-iso-countries@7
//   node scripts/gen-world-geo.js /tmp/mapdata/node_modules internal/webui/static/world.geo.json
//
// Output: a GeoJSON FeatureCollection, one feature per line; each feature has exactly
// the members type, id (ISO 3166-1 alpha-3; "-99" for Northern Cyprus and Somaliland, "CS-KM"
// for Kosovo), properties {name} and geometry (Polygon or MultiPolygon, [longitude, latitude]
// with six decimals at most, exterior rings counter-clockwise and holes clockwise as RFC 7946
// asks; consecutive points that round to the same position are dropped).
'use strict';

const fs = require('fs');
const path = require('path');

const [modules, out] = process.argv.slice(2);
if (!modules || !out) {
  console.error('usage: gen-world-geo.js NODE_MODULES_DIR OUTPUT_FILE');
  process.exit(2);
}
const topojson = require(path.join(path.resolve(modules), 'topojson-client'));
const iso = require(path.join(path.resolve(modules), 'i18n-iso-countries'));
const topology = JSON.parse(
    fs.readFileSync(path.join(path.resolve(modules), 'world-atlas', 'countries-110m.json'), 'utf8'));

// Natural Earth's short display names, spelled out.
const fullNames = {
  'W. Sahara': 'Western Sahara',
  'Dem. Rep. Congo': 'Democratic Republic of the Congo',
  'Dominican Rep.': 'Dominican Republic',
  'Falkland Is.': 'Falkland Islands',
  'Fr. S. Antarctic Lands': 'French Southern and Antarctic Lands',
  'Central African Rep.': 'Central African Republic',
  'Eq. Guinea': 'Equatorial Guinea',
  'eSwatini': 'Eswatini',
  'Solomon Is.': 'Solomon Islands',
  'N. Cyprus': 'Northern Cyprus',
  'Bosnia and Herz.': 'Bosnia and Herzegovina',
  'Macedonia': 'North Macedonia',
  'S. Sudan': 'South Sudan',
};
// Features that have no ISO 3166-1 code.
const otherIds = {'Northern Cyprus': '-99', 'Somaliland': '-99', 'Kosovo': 'CS-KM'};

const round = (v) => {
  const r = Math.round(v * 1e6) / 1e6;
  return Object.is(r, -0) ? 0 : r;
};

// Twice the signed area (positive when counter-clockwise in longitude/latitude axes).
const signedArea = (ring) => {
  let a = 0;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    a += (ring[j][0] - ring[i][0]) * (ring[j][1] + ring[i][1]);
  }
  return a;
};

const cleanRing = (ring, exterior) => {
  const pts = [];
  for (const [x, y] of ring) {
    const p = [round(x), round(y)];
    const last = pts[pts.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) pts.push(p);
  }
  const ccw = signedArea(pts) > 0;
  if (ccw !== exterior) pts.reverse();
  return pts;
};

// Rings left with fewer than four positions (a degenerate ring of one repeated point, in North
// Korea) are dropped, and with its exterior ring the whole polygon.
const cleanPolygon = (rings) => {
  return rings.map((ring, i) => cleanRing(ring, i === 0)).filter((r) => r.length >= 4);
};

// The quantized topology joins the parts of a country on both sides of the antimeridian (Fiji,
// Russia's Chukotka) into rings that jump from -180 to 180 degrees, which a flat map would draw
// as a line across the world. Such a ring is unwrapped into continuous longitudes and cut at the
// antimeridian into one polygon on each side.
const clipRing = (ring, keep, intersect) => {
  const out = [];
  for (let i = 0; i < ring.length - 1; i++) {
    const a = ring[i], b = ring[i + 1];
    const ka = keep(a), kb = keep(b);
    if (ka) out.push(a);
    if (ka !== kb) out.push(intersect(a, b));
  }
  if (out.length) out.push(out[0]);
  return out;
};
const splitAtAntimeridian = (rings) => {
  const ring = rings[0];
  const unwrapped = [ring[0].slice()];
  let jumped = false;
  for (let i = 1; i < ring.length; i++) {
    let x = ring[i][0];
    const prev = unwrapped[i - 1][0];
    while (x - prev > 180) { x -= 360; jumped = true; }
    while (prev - x > 180) { x += 360; jumped = true; }
    unwrapped.push([x, ring[i][1]]);
  }
  if (!jumped) return [rings];
  if (rings.length > 1) throw new Error('a ring with holes crosses the antimeridian');
  const xs = unwrapped.map((p) => p[0]);
  const line = Math.max(...xs) > 180 ? 180 : -180;
  const shift = line === 180 ? -360 : 360;
  const cut = (a, b) => [line, a[1] + (b[1] - a[1]) * (line - a[0]) / (b[0] - a[0])];
  const inside = clipRing(unwrapped, (p) => (line === 180 ? p[0] <= 180 : p[0] >= -180), cut);
  const outside = clipRing(unwrapped, (p) => (line === 180 ? p[0] > 180 : p[0] < -180), cut)
                      .map(([x, y]) => [x === line ? -line : x + shift, y]);
  return [inside, outside].filter((r) => r.length >= 4).map((r) => [r]);
};

const collection = topojson.feature(topology, topology.objects.countries);
const lines = [];
for (const f of collection.features) {
  const name = fullNames[f.properties.name] || f.properties.name;
  if (/\.\s|\.$/.test(name)) throw new Error(`abbreviated name left: ${name}`);
  let id;
  if (f.id === undefined) {
    id = otherIds[name];
  } else {
    id = iso.numericToAlpha3(f.id);
  }
  if (!id) throw new Error(`no code for ${name} (${f.id})`);
  const g = f.geometry;
  let geometry;
  let polygons;
  if (g.type === 'Polygon') {
    polygons = [g.coordinates];
  } else if (g.type === 'MultiPolygon') {
    polygons = g.coordinates;
  } else {
    throw new Error(`unexpected geometry ${g.type} for ${name}`);
  }
  polygons = polygons.flatMap(splitAtAntimeridian)
                 .filter((p) => cleanRing(p[0], true).length >= 4)
                 .map(cleanPolygon);
  if (polygons.length === 1) {
    geometry = {type: 'Polygon', coordinates: polygons[0]};
  } else {
    geometry = {type: 'MultiPolygon', coordinates: polygons};
  }
  lines.push(JSON.stringify({type: 'Feature', id, properties: {name}, geometry}));
}
const text = '{"type":"FeatureCollection","features":[\n' + lines.join(',\n') + '\n]}\n';
fs.writeFileSync(out, text);
console.error(`${lines.length} features, ${text.length} bytes`);
