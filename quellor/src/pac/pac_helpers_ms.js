// The IPv6-aware PAC helper functions (the Ex family), evaluated in every new PAC engine after
// pac_helpers.js and before the PAC script. ES5 only (no let, arrow functions or template strings).
(function (global) {
  'use strict';

  function text(value) {
    return typeof value === 'string' ? value : String(value);
  }

  // The four bytes of a strict dotted quad (1 to 3 decimal digits per part, at most 255), or
  // null.
  function parseDottedQuad(value) {
    var parts = value.split('.');
    if (parts.length !== 4) {
      return null;
    }
    var bytes = [];
    for (var i = 0; i < 4; i++) {
      if (!/^[0-9]{1,3}$/.test(parts[i])) {
        return null;
      }
      var part = parseInt(parts[i], 10);
      if (part > 255) {
        return null;
      }
      bytes.push(part);
    }
    return bytes;
  }

  // The groups of one side of an IPv6 text as 16-bit values; a dotted quad is allowed only when
  // it may end the address and counts as two groups. Null when a group is malformed.
  function parseGroups(side, mayEndWithQuad) {
    if (side === '') {
      return [];
    }
    var pieces = side.split(':');
    var groups = [];
    for (var i = 0; i < pieces.length; i++) {
      var piece = pieces[i];
      if (mayEndWithQuad && i === pieces.length - 1 && piece.indexOf('.') !== -1) {
        var quad = parseDottedQuad(piece);
        if (quad === null) {
          return null;
        }
        groups.push(quad[0] * 256 + quad[1], quad[2] * 256 + quad[3]);
      } else if (/^[0-9A-Fa-f]{1,4}$/.test(piece)) {
        groups.push(parseInt(piece, 16));
      } else {
        return null;
      }
    }
    return groups;
  }

  // The sixteen bytes of an IPv6 text (zone suffix ignored), or null.
  function parseIpv6(value) {
    if (value.indexOf(':') === -1) {
      return null;
    }
    var zone = value.indexOf('%');
    var address = zone === -1 ? value : value.substring(0, zone);
    var halves = address.split('::');
    if (halves.length > 2) {
      return null;
    }
    var groups;
    if (halves.length === 2) {
      var head = parseGroups(halves[0], false);
      var tail = parseGroups(halves[1], true);
      if (head === null || tail === null || head.length + tail.length > 7) {
        return null;
      }
      groups = head;
      while (groups.length + tail.length < 8) {
        groups.push(0);
      }
      groups = groups.concat(tail);
    } else {
      groups = parseGroups(address, true);
      if (groups === null || groups.length !== 8) {
        return null;
      }
    }
    var bytes = [];
    for (var i = 0; i < 8; i++) {
      bytes.push(groups[i] >> 8, groups[i] & 255);
    }
    return bytes;
  }

  // {family: 4 or 6, bytes} of an address text, or null; never a DNS lookup.
  function parseAddress(value) {
    var quad = parseDottedQuad(value);
    if (quad !== null) {
      return { family: 4, bytes: quad };
    }
    var v6 = parseIpv6(value);
    return v6 === null ? null : { family: 6, bytes: v6 };
  }

  function prefixMatches(address, network, bits) {
    var whole = Math.floor(bits / 8);
    for (var i = 0; i < whole; i++) {
      if (address[i] !== network[i]) {
        return false;
      }
    }
    var rest = bits % 8;
    if (rest === 0) {
      return true;
    }
    var mask = (0xff << (8 - rest)) & 0xff;
    return (address[whole] & mask) === (network[whole] & mask);
  }

  function isInNetEx(ipAddress, ipPrefix) {
    var address = parseAddress(text(ipAddress));
    if (address === null) {
      return false;
    }
    var pieces = text(ipPrefix).split(';');
    for (var i = 0; i < pieces.length; i++) {
      var piece = pieces[i].trim();
      if (piece === '') {
        continue;
      }
      var slash = piece.indexOf('/');
      var network = parseAddress(slash === -1 ? piece : piece.substring(0, slash));
      if (network === null || network.family !== address.family) {
        continue;
      }
      var maxBits = address.family === 4 ? 32 : 128;
      var bits = maxBits;
      if (slash !== -1) {
        var length = piece.substring(slash + 1);
        if (!/^[0-9]+$/.test(length)) {
          continue;
        }
        bits = parseInt(length, 10);
        if (bits > maxBits) {
          continue;
        }
      }
      if (prefixMatches(address.bytes, network.bytes, bits)) {
        return true;
      }
    }
    return false;
  }

  function isResolvableEx(host) {
    var answer = global.dnsResolveEx(text(host));
    return typeof answer === 'string' && answer.length > 0;
  }

  function sortIpAddressList(ipAddressList) {
    var pieces = text(ipAddressList).split(';');
    var entries = [];
    for (var i = 0; i < pieces.length; i++) {
      var piece = pieces[i].trim();
      var address = piece === '' ? null : parseAddress(piece);
      if (address === null) {
        return false;
      }
      entries.push({ text: piece, address: address, index: i });
    }
    // The original position breaks ties, which keeps the sort stable whatever the engine's sort.
    entries.sort(function (a, b) {
      if (a.address.family !== b.address.family) {
        return a.address.family === 6 ? -1 : 1;
      }
      for (var k = 0; k < a.address.bytes.length; k++) {
        if (a.address.bytes[k] !== b.address.bytes[k]) {
          return a.address.bytes[k] - b.address.bytes[k];
        }
      }
      return a.index - b.index;
    });
    var sorted = [];
    for (var j = 0; j < entries.length; j++) {
      sorted.push(entries[j].text);
    }
    return sorted.join(';');
  }

  function getClientVersion() {
    return '1.0';
  }

  global.isInNetEx = isInNetEx;
  global.isResolvableEx = isResolvableEx;
  global.sortIpAddressList = sortIpAddressList;
  global.getClientVersion = getClientVersion;
})(this);
