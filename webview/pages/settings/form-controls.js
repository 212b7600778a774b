// Settings page: the controls the set-up forms of the connector dialog are made of.

import {el} from './dom.js';

// What a secret's box shows when a secret is stored: the secret itself is never shown back.
export const STORED_SECRET_PLACEHOLDER = 'Stored — leave blank to keep';

export function formField(label, control) {
  const field = el('label', 'form-field');
  field.appendChild(el('span', 'form-label', label));
  field.appendChild(control);
  return field;
}

export function checkbox(label, checked, disabled) {
  const wrapper = el('label', 'check');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = checked;
  box.disabled = disabled;
  wrapper.appendChild(box);
  wrapper.appendChild(document.createTextNode(' ' + label));
  return { wrapper, box };
}

export function textInput(type, value, placeholder) {
  const input = el('input', 'text-input');
  input.type = type;
  input.value = value === undefined || value === null ? '' : String(value);
  if (placeholder) {
    input.placeholder = placeholder;
  }
  input.autocomplete = type === 'password' ? 'new-password' : 'off';
  return input;
}

export function selectInput(options, selected) {
  const select = el('select', 'select-input');
  for (const [value, label] of options) {
    const option = el('option', '', label);
    option.value = value;
    select.appendChild(option);
  }
  select.value = options.some(([value]) => value === selected) ? selected : options[0][0];
  return select;
}
