-- easy_vat_url: move rows that still hold the old default (the VAT
-- information page) to the login page of the personal portal. Values a user
-- changed are left alone.

UPDATE settings
SET value = 'https://mijn.belastingdienst.nl/mbd-pmb/pmb.html'
WHERE key = 'easy_vat_url'
  AND value = 'https://www.belastingdienst.nl/wps/wcm/connect/nl/btw/btw';
