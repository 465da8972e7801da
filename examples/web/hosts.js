// Which names the bridge answers to. A page whose own name an attacker re-points at 127.0.0.1
// (DNS rebinding) reaches the bridge with that name in its Host header and its Origin, so
// both must name the bridge itself: its listen address, `localhost` when that address is a
// loopback one, or a name the admin gave with --host (the name a proxy in front serves).
import net from 'node:net';

// The port a Host or an Origin means when it names none.
const DEFAULT_PORTS = { http: 80, https: 443 };

// A Host header or a --host value as a lower-case name and a port (null when none is
// written), or null when it is not a DNS name or a bracketed IPv6 literal with an optional
// port. Browsers send names in this form (an international one as xn--).
export function parseHost(text) {
  const match = /^(\[[0-9a-f:.]+\]|[a-z0-9_.-]+)(?::(\d{1,5}))?$/i.exec(text ?? '');
  const port = match?.[2] === undefined ? null : Number(match[2]);
  if (!match || port > 65535) {
    return null;
  }
  return { name: match[1].toLowerCase(), port };
}

// The names the bridge listening at `address` (what server.address() returns) answers to,
// with `extra` from --host. An IP literal cannot be re-pointed, and a browser resolves
// `localhost` to loopback itself, so both are safe for a loopback listen address. A wildcard
// address or a Unix socket gives no name: pages reach it by names only the admin knows.
export function allowedHosts(address, extra) {
  const hosts = extra.map((text) => {
    const host = parseHost(text);
    if (!host) {
      throw new Error(`not NAME[:PORT]: ${text}`);
    }
    return host;
  });
  if (typeof address === 'object' && !['0.0.0.0', '::'].includes(address.address)) {
    const { port } = address;
    const literal = net.isIPv6(address.address) ? `[${address.address}]` : address.address;
    hosts.push({ name: literal, port });
    if (address.address === '::1' || address.address.startsWith('127.')) {
      hosts.push({ name: 'localhost', port });
    }
  }
  if (hosts.length === 0) {
    throw new Error('listening on every address or on a Unix socket needs --host NAME[:PORT]');
  }
  return hosts;
}

// The scheme the page was served with: a proxy that serves it over TLS says so. A browser's
// page cannot set this header on a WebSocket, nor on another site's request without a
// preflight the bridge never answers.
function servedScheme(req) {
  const forwarded = req.headers['x-forwarded-proto']?.split(',')[0].trim().toLowerCase();
  return forwarded === 'https' ? 'https' : 'http';
}

function allowed(hosts, host, scheme) {
  const port = host.port ?? DEFAULT_PORTS[scheme];
  return hosts.some(
    (entry) => entry.name === host.name && (entry.port ?? DEFAULT_PORTS[scheme]) === port,
  );
}

function originAllowed(hosts, origin, scheme) {
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  const host = parseHost(url.host);
  return (
    url.origin === origin &&
    url.protocol === `${scheme}:` &&
    host !== null &&
    allowed(hosts, host, scheme)
  );
}

// The HTTP status that refuses a request, or 0 when it may be served: 421 for a Host the
// bridge does not answer to, 403 for an Origin of another site. A WebSocket must name its
// Origin (every browser does); a page request only when the browser sends one.
export function refusal(hosts, req, needsOrigin) {
  const scheme = servedScheme(req);
  const host = parseHost(req.headers.host);
  if (!host || !allowed(hosts, host, scheme)) {
    return 421;
  }
  const { origin } = req.headers;
  if (origin === undefined ? needsOrigin : !originAllowed(hosts, origin, scheme)) {
    return 403;
  }
  return 0;
}
